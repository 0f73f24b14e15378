// The one C++ source of qn_lib_pch, the target that holds the libraries'
// precompiled standard headers (cmake/QnCommon.cmake); nothing links it.
namespace qn_lib_pch {}
