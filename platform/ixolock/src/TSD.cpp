/*
 * Keeps a flag or a list of pointers separately for each thread, using a pthread key per object. A
 * thread that has stored nothing reads null, which means false or an empty list. A list is created
 * by its thread's first append and deleted when that thread ends.
 */
#include "TSD.h"

#include <cstdint>
#include <system_error>

namespace {

pthread_key_t makeKey(void (*destructor)(void*)) {
  pthread_key_t key;
  const int rc = pthread_key_create(&key, destructor);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_key_create");
  return key;
}

void deleteList(void* p) { delete static_cast<TSD_List::List*>(p); }

// The flag is kept in the key's pointer itself, so setting it allocates
// nothing and a thread's end has nothing to release.
void* const kTrue = reinterpret_cast<void*>(std::uintptr_t{1});

}  // namespace

TSD_Bool::TSD_Bool() : key_(makeKey(nullptr)) {}

TSD_Bool::~TSD_Bool() { pthread_key_delete(key_); }

bool TSD_Bool::get() const { return pthread_getspecific(key_) != nullptr; }

void TSD_Bool::set(bool value) {
  const int rc = pthread_setspecific(key_, value ? kTrue : nullptr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_setspecific");
}

TSD_List::TSD_List() : key_(makeKey(deleteList)) {}

TSD_List::~TSD_List() {
  // Deleting a key runs no destructors, so the calling thread's list is deleted by hand while the
  // key can still find it.
  delete mine();
  pthread_setspecific(key_, nullptr);
  pthread_key_delete(key_);
}

TSD_List::List* TSD_List::mine() const { return static_cast<List*>(pthread_getspecific(key_)); }

TSD_List::List& TSD_List::list() {
  List* l = mine();
  if (l == nullptr) {
    l = new List();
    const int rc = pthread_setspecific(key_, l);
    if (rc != 0) {
      delete l;
      throw std::system_error(rc, std::generic_category(), "pthread_setspecific");
    }
  }
  return *l;
}

void TSD_List::append(void* p) { list().push_back(p); }

bool TSD_List::isEmpty() const {
  // Looks through mine() rather than list(), so that asking does not create a list.
  const List* l = mine();
  return l == nullptr || l->empty();
}
