# Installs every file of contrib/ under share/doc/zoderaza/examples, and the systemd units
# into the unit directory as well. A name ending in ".in" is a template: @ZODERAZA_SBINDIR@
# becomes the sbin directory of this installation's prefix, so `cmake --install --prefix P`
# gives configurations that name P's programs whatever prefix the build was configured with.
# Run by cmake --install, with ZODERAZA_SOURCE_DIR, ZODERAZA_BINARY_DIR, ZODERAZA_SBINDIR and
# ZODERAZA_SYSTEMD_UNIT_DIR set (the last two relative to the prefix or absolute).

function(zoderaza_absolute out path)
    if(IS_ABSOLUTE "${path}")
        set(${out} "${path}" PARENT_SCOPE)
    else()
        set(${out} "${CMAKE_INSTALL_PREFIX}/${path}" PARENT_SCOPE)
    endif()
endfunction()

zoderaza_absolute(ZODERAZA_SBINDIR "${ZODERAZA_SBINDIR}")
zoderaza_absolute(unit_dir "${ZODERAZA_SYSTEMD_UNIT_DIR}")
set(examples "${CMAKE_INSTALL_PREFIX}/share/doc/zoderaza/examples")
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
