// Values kept per thread: every thread that uses a TSD object sees its own
// value, which starts empty and is released when the thread ends.
//
//   TSD_Bool  one flag per thread, false until the thread sets it.
//   TSD_List  one list of void* per thread, empty until the thread appends.
//
// The objects are meant to live as long as the process (static objects).
// Destroying one releases the calling thread's value; the values of other
// threads still running are then left behind, so destroy a TSD object only
// when no other thread has used it or those threads have ended.
//
// Thread safety: any thread may use the object; each touches only its own
// value. The list that list() gives belongs to the calling thread and must
// not be handed to another thread.
// Construction throws std::system_error when the system has no more
// thread-specific keys.
#pragma once

#include <pthread.h>

#include <list>

class TSD_Bool {
 public:
  TSD_Bool();
  ~TSD_Bool();
  TSD_Bool(const TSD_Bool&) = delete;
  TSD_Bool& operator=(const TSD_Bool&) = delete;

  bool get() const;
  // Throws std::system_error when the system cannot store the value.
  void set(bool value);

 private:
  pthread_key_t key_;
};

class TSD_List {
 public:
  using List = std::list<void*>;

  TSD_List();
  ~TSD_List();
  TSD_List(const TSD_List&) = delete;
  TSD_List& operator=(const TSD_List&) = delete;

  void append(void* p);
  bool isEmpty() const;
  // The calling thread's list, made on first use (std::bad_alloc or
  // std::system_error when it cannot be made). append() may throw the same.
  List& list();

 private:
  List* mine() const;

  pthread_key_t key_;
};
