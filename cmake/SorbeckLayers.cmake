# Each folder's code is seen only through an include root that holds that folder alone:
# <build>/include/<folder>/<folder>, a link to the sources. Sources keep including with
# the folder prefix ("discovery/device_discovery.h"), but a target finds the headers of
# its own folder and of the libraries it links, and no others; an include against the
# layers (window -> list -> command -> discovery -> core/platform) fails to compile.

# The include root of <folder> (relative to the source tree), made on first use.
#   sorbeck_folder_root(<folder> <out-var>)
function(sorbeck_folder_root folder out)
  set(root ${PROJECT_BINARY_DIR}/include/${folder})
  get_filename_component(parent ${folder} DIRECTORY)
  if(NOT IS_SYMLINK ${root}/${folder})
    file(MAKE_DIRECTORY ${root}/${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# Gives <target> the include root of <folder> (default: the folder of the current
# CMakeLists.txt): PUBLIC for a library, so what links it sees its headers; PRIVATE
# for a program.
#   sorbeck_folder_includes(<target> [<folder>])
function(sorbeck_folder_includes target)
  set(folder ${ARGN})
  if(NOT folder)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  sorbeck_folder_root(${folder} root)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
