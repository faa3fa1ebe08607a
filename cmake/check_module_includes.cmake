# Fails when a source of one module includes a header of a module that it does not use, directly or through
# the modules it uses, or when a folder under include/halvaro/ or src/ belongs to no module. Run as the
# ctest test module_includes:
#   cmake -DROOT=<folder with include/ and src/> -DGRAPH=<graph file> -P check_module_includes.cmake
# The graph file sets `modules` (each module after the ones it uses) and `uses_<module>`; the build writes
# it from the modules' declarations, so the check and the link lines cannot disagree.

cmake_minimum_required(VERSION 3.25)

foreach(input ROOT GRAPH)
    if(NOT DEFINED ${input})
        message(FATAL_ERROR "check_module_includes: ${input} is not set")
    endif()
endforeach()
include("${GRAPH}")

# reach_<module>: the module itself and every module it uses, directly or through others.
foreach(module IN LISTS modules)
    set(reach_${module} ${module})
    foreach(used IN LISTS uses_${module})
        if(NOT DEFINED reach_${used})
            message(FATAL_ERROR "module ${module} uses ${used}, which is not declared before it")
        endif()
        list(APPEND reach_${module} ${reach_${used}})
    endforeach()
    list(REMOVE_DUPLICATES reach_${module})
endforeach()

set(faults "")

file(GLOB folders LIST_DIRECTORIES true RELATIVE "${ROOT}" "${ROOT}/include/halvaro/*" "${ROOT}/src/*")
foreach(folder IN LISTS folders)
    get_filename_component(name "${folder}" NAME)
    if(IS_DIRECTORY "${ROOT}/${folder}" AND NOT name IN_LIST modules)
        list(APPEND faults "${folder}/ belongs to no module")
    endif()
endforeach()

foreach(module IN LISTS modules)
    file(GLOB_RECURSE sources "${ROOT}/include/halvaro/${module}/*" "${ROOT}/src/${module}/*")
    foreach(source IN LISTS sources)
        file(RELATIVE_PATH shown "${ROOT}" "${source}")
        file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include")
        foreach(line IN LISTS lines)
            string(STRIP "${line}" line)
            if(line MATCHES "[<\"]halvaro/([A-Za-z0-9_]+)/")
                if(NOT CMAKE_MATCH_1 IN_LIST reach_${module})
                    list(APPEND faults "${shown}: ${line}: module ${module} does not use ${CMAKE_MATCH_1}")
                endif()
            elseif(line MATCHES "\"[^\"]*\\.\\./")
                # A private header of another module, reached by climbing out of this one's folder.
                list(APPEND faults "${shown}: ${line}: a path out of module ${module}'s own folder")
            endif()
        endforeach()
    endforeach()
endforeach()

if(faults)
    list(LENGTH faults count)
    list(JOIN faults "\n  " shown)
    message(FATAL_ERROR "${count} fault(s) against the module graph:\n  ${shown}")
endif()
list(LENGTH modules count)
message(STATUS "the includes of ${count} modules follow the module graph")
