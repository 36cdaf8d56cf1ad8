# The file layer of the kernel on its own, host code only: each test works in a
# fresh temporary root.
add_executable(filesystem_test ${CMAKE_CURRENT_LIST_DIR}/filesystem_test.cc
               ${PROJECT_SOURCE_DIR}/kernel/filesystem.cc)
target_include_directories(filesystem_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(filesystem_test PRIVATE vardek_host_flags GTest::gtest_main)
set_target_properties(filesystem_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
gtest_discover_tests(filesystem_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
