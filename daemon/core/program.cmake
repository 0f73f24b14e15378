# The recovery daemon's program.
if(TARGET qn_morvane)
  add_executable(Quor.Morvaned core/main.cpp)
  target_link_libraries(Quor.Morvaned PRIVATE qn_morvane)
endif()
