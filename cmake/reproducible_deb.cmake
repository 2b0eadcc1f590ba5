# Run by cpack before and after it builds the .deb: the umask of the build
# must not reach the package. Directories made for the staging tree and the
# members cpack writes into the .deb's ar archive get their modes from it.

# Before: every directory of the staging tree 0755 (files have their modes
# from the install rules).
if(NOT CPACK_PACKAGE_FILES)
  file(CHMOD_RECURSE ${CPACK_TEMPORARY_INSTALL_DIRECTORY}
       DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  return()
endif()

# After: the mode field of each ar member header set to 100644, as dpkg-deb
# writes it. A header is 60 bytes after the 8 of "!<arch>\n": name 16, time
# 12, owner 6, group 6, mode 8, size 10, end 2; members are padded to even.
find_program(DD_PROGRAM dd REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE ${deb} deb_size)
  set(offset 8)
  while(offset LESS deb_size)
    math(EXPR size_at "${offset} + 48")
    file(READ ${deb} size_field OFFSET ${size_at} LIMIT 10)
    string(STRIP "${size_field}" member_size)
    if(NOT member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${deb}: no ar member header at byte ${offset}")
    endif()
    math(EXPR mode_at "${offset} + 40")
    execute_process(COMMAND sh -c "printf '100644  ' | \"$0\" of=\"$1\" bs=1 seek=\"$2\" conv=notrunc status=none"
                            ${DD_PROGRAM} ${deb} ${mode_at}
                    RESULT_VARIABLE dd_status)
    if(NOT dd_status EQUAL 0)
      message(FATAL_ERROR "${deb}: could not set the mode of the member at byte ${offset}")
    endif()
    math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
