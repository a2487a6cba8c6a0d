# One library per directory. `kvt_library_sources(<var> <dir> [EXCLUDE <subdir>...])` sets <var>
# to the .cpp files under <dir>, found by one glob, without:
#   - the sub-directories named after EXCLUDE, which belong to libraries of their own;
#   - `platform/<os>/` folders of other systems: only this build's system is compiled.
# New files in a library's directory join its target at the next build, without CMake edits.

# The platform folder name of the system being built for: platform/<os>/ beside the narrow
# headers in platform/. Only Linux is built here; a macOS build compiles platform/macos/.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(KVT_PLATFORM_OS linux)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  set(KVT_PLATFORM_OS macos)
else()
  message(FATAL_ERROR "no platform folder for ${CMAKE_SYSTEM_NAME}")
endif()
set(KVT_PLATFORM_OSES linux macos)

function(kvt_library_sources out dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(os IN LISTS KVT_PLATFORM_OSES)
    if(NOT os STREQUAL KVT_PLATFORM_OS)
      list(FILTER sources EXCLUDE REGEX "/platform/${os}/")
    endif()
  endforeach()
  set(kept)
  foreach(source IN LISTS sources)
    set(skip FALSE)
    foreach(sub IN LISTS ARG_EXCLUDE)
      string(FIND "${source}" "${dir}/${sub}/" at)
      if(at EQUAL 0)
        set(skip TRUE)
      endif()
    endforeach()
    if(NOT skip)
      list(APPEND kept ${source})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()
