# Session tests against the real server and the scripted TLS server, and the
# session benchmark. Each test process starts its own server on first use.
tolvan_add_test(NAME session_integration_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/session_murmur_test.cpp
  LIBS quorle quorleutil quorle_testing
  LABELS integration
  TIMEOUT 60)
tolvan_add_test(NAME session_scripted_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/session_scripted_test.cpp
  LIBS quorle quorleutil quorle_testing
  LABELS integration
  TIMEOUT 60)
# Records a real server session as fuzz seeds (fuzz/corpus/session_fuzz).
add_executable(session_record ${CMAKE_CURRENT_LIST_DIR}/session_record.cpp)
tolvan_strict_warnings(session_record)
target_link_libraries(session_record PRIVATE quorle quorle_testing)
if(TOLVAN_BENCH)
  # Prints figures; not run by ctest.
  add_executable(session_bench ${CMAKE_CURRENT_LIST_DIR}/session_bench.cpp)
  tolvan_strict_warnings(session_bench)
  target_link_libraries(session_bench PRIVATE quorle quorleutil quorle_testing)
endif()
# What a hostile (or carelessly administered) server sends, scripted.
tolvan_add_test(NAME hostile_scripted_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/hostile_scripted_test.cpp
  LIBS quorle quorleutil quorle_testing
  LABELS integration
  TIMEOUT 60)
tolvan_add_test(NAME hostile_integration_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/hostile_murmur_test.cpp
  LIBS quorle quorleutil quorle_testing
  LABELS integration
  TIMEOUT 60)
tolvan_add_test(NAME certificate_trust_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/certificate_trust_test.cpp
  LIBS quorle quorle_testing
  LABELS integration
  TIMEOUT 60)
