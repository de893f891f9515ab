# The backup-volume fixture builder, shared by the end-to-end tests and the benchmark.
if(NOT TARGET plenar_backup_fixture)
  add_library(plenar_backup_fixture STATIC
    ${CMAKE_CURRENT_LIST_DIR}/BackupFixture.cpp ${CMAKE_CURRENT_LIST_DIR}/BackupFixture.h)
  target_include_directories(plenar_backup_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(plenar_backup_fixture PUBLIC PkgConfig::ACL)
endif()
