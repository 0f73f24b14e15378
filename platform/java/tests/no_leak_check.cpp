// Linked into every test program that hosts a Java VM: LeakSanitizer
// cannot walk such a process at its exit (it stops the VM's threads and
// faults in their stacks), and the VM's own memory is not ours to check.
// AddressSanitizer's other checks stay on.
extern "C" int __lsan_is_turned_off() { return 1; }
