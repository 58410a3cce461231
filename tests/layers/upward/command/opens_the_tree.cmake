# Opens every folder to whoever links it: the check must name this line.
add_library(sorbeck_wide STATIC wide.cpp)
target_include_directories(sorbeck_wide PUBLIC ${PROJECT_SOURCE_DIR})
# A folder of its own below the tree is fine.
target_include_directories(sorbeck_wide PRIVATE ${PROJECT_SOURCE_DIR}/tests/discovery)
