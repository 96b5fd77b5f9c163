// A replacement of the global operator new for tests that make an
// allocation fail inside a call. Link failingNew.cc into the test program.
#ifndef ZUB_TEST_FAILING_NEW_H
#define ZUB_TEST_FAILING_NEW_H

namespace zubtest {

// On the calling thread, lets 'n' more allocations succeed and fails the
// next one with std::bad_alloc; a negative 'n' disarms.
void FailAllocationAfter(int n);
// True once the armed failure has happened on the calling thread.
bool AllocationFailed();

}  // namespace zubtest

#endif
