/*
 * A list of resource pointers with one built-in cursor that enumerate moves along. Erasing drops
 * the pointer from the list and does not delete the object.
 */
#include "morvane/classes/ResList.h"

#include <iterator>

ResList& ResList::operator=(const ResList& other) {
  if (this != &other) {
    listRsrc = other.listRsrc;
    // An iterator copied from the other list would point into that list, so the cursor restarts
    // here.
    iterRsrc = listRsrc.begin();
  }
  return *this;
}

void ResList::dequeue(ResBase*& object) {
  object = nullptr;
  if (listRsrc.empty()) return;
  object = listRsrc.front();
  // Goes through eraseThis because the cursor may stand on the front element.
  eraseThis(listRsrc.begin());
}

ResBase* ResList::enumerate(bool erase) {
  if (iterRsrc == listRsrc.end()) return nullptr;
  ResBase* object = *iterRsrc;
  if (erase) {
    iterRsrc = listRsrc.erase(iterRsrc);
  } else {
    ++iterRsrc;
  }
  return object;
}

ResBase* ResList::enumerate(bool restart, bool erase) {
  if (restart) reset();
  return enumerate(erase);
}

// The cursor never stands on an erased element.
void ResList::eraseThis(Position position) {
  if (position == listRsrc.end()) return;
  if (position == iterRsrc) {
    iterRsrc = listRsrc.erase(position);
  } else {
    listRsrc.erase(position);
  }
}

ResList::Position ResList::lastElmt() {
  // Stepping back from the end of an empty list is undefined.
  return listRsrc.empty() ? listRsrc.end() : std::prev(listRsrc.end());
}
