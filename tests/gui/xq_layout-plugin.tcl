# A Pd GUI plugin for the layout check (tests/scenarios/test_gui_layout.py):
# once the patch is drawn it opens the subpatches named in XQ_LAYOUT_OPEN,
# writes every canvas item of every patch window (kind, tags, bounding box,
# coordinates, text) to XQ_LAYOUT_DUMP, takes a screenshot of each window
# into XQ_LAYOUT_SHOTS, and quits Pd.  Loaded only when its folder is on
# Pd's search path (-path).
namespace eval ::xq_layout {
    variable waited 0
    variable notes {}
}

proc ::xq_layout::windows {} {
    set found {}
    foreach w [winfo children .] {
        if {[winfo class $w] eq "PatchWindow"} { lappend found $w }
    }
    return $found
}

proc ::xq_layout::all_loaded {} {
    set windows [windows]
    if {[llength $windows] == 0} { return 0 }
    foreach w $windows {
        if {![info exists ::loaded($w)] || !$::loaded($w)} { return 0 }
    }
    return 1
}

proc ::xq_layout::wait_for {condition next} {
    variable waited
    incr waited
    if {[uplevel #0 $condition]} {
        after 300 $next
    } elseif {$waited > 150} {
        ::xq_layout::finish "timeout waiting for: $condition"
    } else {
        after 100 [list ::xq_layout::wait_for $condition $next]
    }
}

# The box of the main window whose text is TEXT (TEXT#N: the Nth such
# box), as {x1 y1 x2 y2}; line breaks count as spaces.
proc ::xq_layout::box_of {w kind text} {
    set c [tkcanvas_name $w]
    set n 1
    regexp {^(.*)#([0-9]+)$} $text -> text n
    foreach item [$c find withtag $kind] {
        if {[$c type $item] ne "text"} continue
        # Pd pads short boxes with spaces
        set shown [string trim [string map {"\n" " "} [$c itemcget $item -text]]]
        if {$shown eq $text && [incr n -1] == 0} {
            return [$c bbox $item]
        }
    }
    return {}
}

# Clicks the message boxes named in XQ_LAYOUT_CLICKS, one a line, as a
# mouse does in a locked patch ("wait N" waits N ms).
proc ::xq_layout::click_all {w lines next} {
    if {[llength $lines] == 0} {
        after $::env(XQ_LAYOUT_SETTLE) $next
        return
    }
    set line [lindex $lines 0]
    set rest [lrange $lines 1 end]
    if {[regexp {^wait ([0-9]+)$} $line -> ms]} {
        after $ms [list ::xq_layout::click_all $w $rest $next]
        return
    }
    set box [box_of $w msg $line]
    if {$box eq ""} {
        set box [box_of $w atom $line]
    }
    if {$box eq ""} {
        ::xq_layout::note "no box to click: $line"
    } else {
        set x [expr {[lindex $box 0] + 3}]
        set y [expr {([lindex $box 1] + [lindex $box 3]) / 2}]
        pdsend "$w mouse $x $y 1 0"
        pdsend "$w mouseup $x $y 1"
    }
    after 50 [list ::xq_layout::click_all $w $rest $next]
}

# Right-click -> Help on every object box of the main window whose text
# begins with XQ_LAYOUT_HELP.
proc ::xq_layout::help_all {w} {
    set c [tkcanvas_name $w]
    foreach item [$c find withtag obj] {
        if {[$c type $item] ne "text"} continue
        if {[string first $::env(XQ_LAYOUT_HELP) [$c itemcget $item -text]] != 0} continue
        set box [$c bbox $item]
        set x [expr {[lindex $box 0] + 3}]
        set y [expr {([lindex $box 1] + [lindex $box 3]) / 2}]
        pdsend "$w done-popup 2 $x $y"
    }
}

proc ::xq_layout::note {problem} {
    variable notes
    lappend notes $problem
}

proc ::xq_layout::start {} {
    set main [lindex [windows] 0]
    set lines {}
    foreach line [split $::env(XQ_LAYOUT_CLICKS) "\n"] {
        if {$line ne ""} { lappend lines $line }
    }
    ::xq_layout::click_all $main $lines ::xq_layout::open_subpatches
}

proc ::xq_layout::open_subpatches {} {
    if {$::env(XQ_LAYOUT_HELP) ne ""} {
        help_all [lindex [windows] 0]
        # each object box opens a help window (or Pd says it cannot)
        after 1500 ::xq_layout::open_names
    } else {
        open_names
    }
}

proc ::xq_layout::open_names {} {
    variable expected
    set names [string trim $::env(XQ_LAYOUT_OPEN)]
    set expected [expr {[llength [windows]] + [llength $names]}]
    foreach name $names { pdsend "pd-$name vis 1" }
    wait_for {expr {[llength [::xq_layout::windows]] >= $::xq_layout::expected
                    && [::xq_layout::all_loaded]}} ::xq_layout::dump_all
}

proc ::xq_layout::dump_all {} {
    set out [open $::env(XQ_LAYOUT_DUMP) w]
    set n 0
    foreach w [windows] {
        incr n
        raise $w
        update
        set c [tkcanvas_name $w]
        puts $out [list window $w [wm title $w] [winfo width $c] [winfo height $c] \
                       [$c canvasx 0] [$c canvasy 0]]
        foreach item [$c find all] {
            set text ""
            if {[$c type $item] eq "text"} { set text [$c itemcget $item -text] }
            puts $out [list item [$c type $item] [$c gettags $item] [$c bbox $item] \
                           [$c coords $item] [string map {"\n" " "} $text]]
        }
        set shot [file join $::env(XQ_LAYOUT_SHOTS) "window$n.png"]
        after 200
        update
        # XQ_LAYOUT_ROOT: the whole screen, as a user sees the window on it
        set what [wm frame $w]
        if {[info exists ::env(XQ_LAYOUT_ROOT)] && $::env(XQ_LAYOUT_ROOT) ne ""} { set what root }
        if {[catch {exec import -window $what $shot} message]} {
            puts $out [list error "screenshot: [string map {"\n" " "} $message]"]
        } else {
            puts $out [list shot $w $shot]
        }
    }
    variable notes
    foreach note $notes { puts $out [list error $note] }
    close $out
    finish ""
}

proc ::xq_layout::finish {problem} {
    if {$problem ne ""} {
        set out [open $::env(XQ_LAYOUT_DUMP) a]
        puts $out [list error $problem]
        close $out
    }
    pdsend "pd quit"
    # Pd is going: what the GUI would still send (a pointer's motion over a
    # window Pd is closing) would meet a closed socket, and the GUI would
    # print a "broken pipe" that no patch caused
    proc ::pd_connect::pdsend {message} {}
}

if {[info exists ::env(XQ_LAYOUT_DUMP)]} {
    after 500 [list ::xq_layout::wait_for ::xq_layout::all_loaded ::xq_layout::start]
}
