# Writes what Pd's package manager reads beside a .dek: DEK.sha256 (the
# archive's SHA-256 in hex, which it checks after a download) and DEK.txt
# (the objects list, a line "name<TAB>description" for each object).
# Usage: cmake -DDEK=FILE.dek -DOBJECTS=objects.txt -P dek-files.cmake
file(SHA256 "${DEK}" xq_hash)
file(WRITE "${DEK}.sha256" "${xq_hash}\n")
configure_file("${OBJECTS}" "${DEK}.txt" COPYONLY)
