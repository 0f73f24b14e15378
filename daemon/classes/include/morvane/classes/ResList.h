// A small list of automation objects with its own cursor. It does not own
// the objects. No lock: its user serialises access.
#pragma once

#include <list>

class ResBase;

class ResList {
 public:
  using List = std::list<ResBase*>;
  using Position = List::iterator;

  ResList() : iterRsrc(listRsrc.begin()) {}
  ResList(const ResList& other) : listRsrc(other.listRsrc), iterRsrc(listRsrc.begin()) {}
  // Copies the objects, not the cursor (which goes to the first object).
  ResList& operator=(const ResList& other);
  ~ResList() { listRsrc.clear(); }

  void enqueue(ResBase* object) { listRsrc.push_back(object); }
  // The first object, removed (null when the list is empty).
  void dequeue(ResBase*& object);
  // The object at the cursor, which moves on; with `erase` the object leaves
  // the list. Null at the end.
  ResBase* enumerate(bool erase);
  ResBase* enumerate(bool restart, bool erase);
  ResBase* getFirst(bool erase) { return enumerate(true, erase); }
  ResBase* getNext(bool erase) { return enumerate(false, erase); }
  template <typename Key, typename Pred>
  ResBase* findItemByKey(const Key& key, Pred predicate, bool erase) {
    for (auto it = listRsrc.begin(); it != listRsrc.end(); ++it) {
      if (!predicate(*it, key)) continue;
      ResBase* found = *it;
      if (erase) eraseThis(it);
      return found;
    }
    return nullptr;
  }
  void eraseThis(Position position);
  Position lastElmt();
  void reset() { iterRsrc = listRsrc.begin(); }
  bool listEmpty() const { return listRsrc.empty(); }
  unsigned getCount() const { return static_cast<unsigned>(listRsrc.size()); }
  List& getList() { return listRsrc; }

 private:
  List listRsrc;
  Position iterRsrc;
};
