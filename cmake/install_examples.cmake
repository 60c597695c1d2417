# Installs every file of contrib/ under share/doc/zoderaza/examples, and the systemd units
# into the unit directory as well, and the manual pages of doc/. A name ending in ".in",
# and every page, is a template: @ZODERAZA_SBINDIR@, @ZODERAZA_EXAMPLES_DIR@ and
# @ZODERAZA_SYSTEMD_UNIT_DIR@ become those directories of this installation's prefix, so
# `cmake --install --prefix P` gives configurations and pages that name P's files whatever
# prefix the build was configured with.
# Run by cmake --install, with ZODERAZA_SOURCE_DIR, ZODERAZA_BINARY_DIR, ZODERAZA_SBINDIR,
# ZODERAZA_MANDIR and ZODERAZA_SYSTEMD_UNIT_DIR set (the last three relative to the prefix
# or absolute).

function(zoderaza_absolute out path)
    if(IS_ABSOLUTE "${path}")
        set(${out} "${path}" PARENT_SCOPE)
    else()
        set(${out} "${CMAKE_INSTALL_PREFIX}/${path}" PARENT_SCOPE)
    endif()
endfunction()

zoderaza_absolute(ZODERAZA_SBINDIR "${ZODERAZA_SBINDIR}")
zoderaza_absolute(ZODERAZA_MANDIR "${ZODERAZA_MANDIR}")
zoderaza_absolute(ZODERAZA_SYSTEMD_UNIT_DIR "${ZODERAZA_SYSTEMD_UNIT_DIR}")
set(unit_dir "${ZODERAZA_SYSTEMD_UNIT_DIR}")
set(ZODERAZA_EXAMPLES_DIR "${CMAKE_INSTALL_PREFIX}/share/doc/zoderaza/examples")
set(examples "${ZODERAZA_EXAMPLES_DIR}")
# Generated per installation, since the prefix is known only now; one directory for each
# destination, so that installations into two stages may run at once.
string(MD5 destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(stage "${ZODERAZA_BINARY_DIR}/examples-staged/${destination}")
file(REMOVE_RECURSE "${stage}")

file(GLOB_RECURSE sources RELATIVE "${ZODERAZA_SOURCE_DIR}/contrib"
     "${ZODERAZA_SOURCE_DIR}/contrib/*")
list(SORT sources)
foreach(source IN LISTS sources)
    string(REGEX REPLACE "\\.in$" "" target "${source}")
    if(target STREQUAL source)
        configure_file("${ZODERAZA_SOURCE_DIR}/contrib/${source}" "${stage}/${target}" COPYONLY)
    else()
        configure_file("${ZODERAZA_SOURCE_DIR}/contrib/${source}" "${stage}/${target}" @ONLY)
    endif()
    get_filename_component(folder "${target}" DIRECTORY)
    file(INSTALL "${stage}/${target}" DESTINATION "${examples}/${folder}"
         USE_SOURCE_PERMISSIONS)
    if(folder STREQUAL "systemd")
        file(INSTALL "${stage}/${target}" DESTINATION "${unit_dir}"
             FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
endforeach()

file(GLOB pages "${ZODERAZA_SOURCE_DIR}/doc/*.8")
foreach(page IN LISTS pages)
    get_filename_component(name "${page}" NAME)
    configure_file("${page}" "${stage}/man8/${name}" @ONLY)
    file(INSTALL "${stage}/man8/${name}" DESTINATION "${ZODERAZA_MANDIR}/man8"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
