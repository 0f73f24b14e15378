# Automation object base, its kinds in the form the trees need, the global
# object table and the resource trees.
set(_objects ${CMAKE_CURRENT_LIST_DIR})
list(APPEND MORVANE_SOURCES
  ${_objects}/ResBase.cpp
  ${_objects}/ResRegistrations.cpp
  ${_objects}/ResUnregister.cpp
  ${_objects}/ResBaseList_MT.cpp
  ${_objects}/ResHandle.cpp
  ${_objects}/Resource.cpp
  ${_objects}/ResourceState.cpp
  ${_objects}/ResourceLists.cpp
  ${_objects}/ResourceSupport.cpp
  ${_objects}/ResourceWork.cpp
  ${_objects}/ResourceDefinition.cpp
  ${_objects}/ResourceDefaults.cpp
  ${_objects}/ManagedResourceLink.cpp
  ${_objects}/Request.cpp
  ${_objects}/ResRequests.cpp
  ${_objects}/RG.cpp
  ${_objects}/Root.cpp
  ${_objects}/Node.cpp
  ${_objects}/Equivalency.cpp
  ${_objects}/ManagedRelationship.cpp
)
list(APPEND MORVANE_INCLUDE_DIRS ${_objects})
