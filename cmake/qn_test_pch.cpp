// The one source of qn_test_pch, the target that holds the test programs'
// precompiled headers (cmake/QnCommon.cmake); it is never run.
int main() { return 0; }
