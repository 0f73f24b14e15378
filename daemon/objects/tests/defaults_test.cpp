// The relationships the daemon makes by itself: default dependencies from
// the class start sequences (made once, at a resource's creation), and the
// dependency of a storage resource on its container.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morvane/classes/ClassDirectory.h"
#include "morvane/classes/ClassInfo.h"
#include "morvane/shell/Group.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/core/ZENOR.h"

namespace {

// Owns the class objects that the tests look up by name. The fixture installs it with
// setClassDirectory, so code under test reaches the same ClassInfo pointers that add() returned.
class MapDirectory : public ClassDirectory {
 public:
  ClassInfo* findClassByName(const char* name) override {
    // A null name goes straight to end(), because building the std::string key from a null pointer
    // is undefined.
    auto it = name != nullptr ? classes.find(name) : classes.end();
    return it != classes.end() ? it->second.get() : nullptr;
  }
  ClassInfo* add(std::uint16_t id, const char* name) {
    // Adding a name a second time destroys the earlier ClassInfo, and pointers to it held by
    // resources would dangle.
    return (classes[name] = std::make_unique<ClassInfo>(id, 0, name)).get();
  }
  std::map<std::string, std::unique_ptr<ClassInfo>> classes;
};

// Gives `cls` the start sequence `names`.
void startSequence(ClassInfo* cls, const std::vector<const char*>& names) {
  // The block is the array header plus one value for each name, so two names fill elements[0] and
  // elements[1].
  auto* a = static_cast<qn_array_t*>(std::malloc(sizeof(qn_array_t) + names.size() * sizeof(qn_value_t)));
  a->element_count = static_cast<std::uint32_t>(names.size());
  // Only the pointers are stored. The free below releases the array and leaves the caller's
  // strings alone.
  for (std::size_t i = 0; i < names.size(); ++i) a->elements[i].str = const_cast<char*>(names[i]);
  qn_value_t v;
  v.array = a;
  cls->setStartSeq(&v);
  std::free(a);
}

// The relationships `source` is the source of, with their sorted targets.
struct Rel {
  ManagedRelationship* rel;
  std::vector<ResBase*> targets;
};
// Keeps the order in which getPtr lists the relationships, which the tests use to pick out a later
// one by index. Both lists from getPtr are deleted here, and a null list counts as empty.
std::vector<Rel> relationshipsOf(ResBase* source) {
  std::vector<Rel> out;
  if (ResBasePtrList* l = source->getPtr(SRC_OF, false, false)) {
    for (ResBase* o : *l) {
      Rel r{static_cast<ManagedRelationship*>(o), {}};
      if (ResBasePtrList* m = o->getPtr(MBRS, false, false)) {
        r.targets.assign(m->begin(), m->end());
        delete m;
      }
      std::sort(r.targets.begin(), r.targets.end());
      out.push_back(r);
    }
    delete l;
  }
  return out;
}
// Targets are compared in address order, which the order of creation does not fix, so an expected
// list of several must be sorted the same way.
std::vector<ResBase*> sorted(std::vector<ResBase*> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class Defaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/objects_defaults_XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The environment and the provider factory are set before the core is built, and the global
    // core pointer and the class directory before the group, so that each constructor finds them
    // in place.
    setenv("QN_ROOT", dir_.c_str(), 1);
    ZENOR::setProviderFactory([](ZENOR*) -> Provider* { return new Provider(); });
    core_ = new ZENOR(nullptr);
    gpZENOR.store(core_);
    setClassDirectory(&classes_);
    group_ = new RG("g", nullptr, 0, 0, TARN_OPSTATE_ONLINE);
  }
  void TearDown() override {
    // Relationships first (they leave the core's list), then the resources.
    while (ResBase* rel = core_->getFirst(LISTMGDREL, false)) delete rel;
    for (Resource* r : made_) {
      group_->chgResinList(CHG_REMOVE, MBRS, r, false, true);
      delete r;
    }
    // Root and companion are fetched while the group can still be asked for them; both are deleted
    // further down, after the group's link to its root is cut.
    Root* root = group_->getRoot();
    Resource* companion = group_->getRGToRsrc(false);
    group_->setRoot(nullptr);
    core_->removeThis(LISTROOT, root);
    core_->removeThis(LISTRG, group_);
    // The root goes before the group because it holds a reference on its base group until it is
    // deleted.
    delete root;
    delete companion;
    delete group_;
    setClassDirectory(nullptr);
    gpZENOR.store(nullptr);
    delete core_;
    ZENOR::setProviderFactory(nullptr);
    unsetenv("QN_ROOT");
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  // A new resource of `cls` entered in the group, then its defaults made,
  // as the object factory does.
  Resource* create(ClassInfo* cls, const char* name) {
    // Entering the resource in the group comes before mkDftStartAfter, so the new resource is
    // itself a member when the defaults are made. The test with the class's own name in its
    // sequence depends on this.
    auto* r = new Resource(RSRC_FIXED);
    qn_resource_handle h;
    // The count of resources made so far keeps handles distinct within a test: the first gets 1,
    // the second 2.
    cu_mk_resource_handle_1(cls->getClassId(), 1, 1, static_cast<std::uint32_t>(made_.size() + 1), 9, &h);
    r->setRsrcHndl(&h);
    r->setName(name);
    r->setClassInfo(cls);
    r->setRG(group_);
    r->setRoot(group_->getRoot());
    group_->chgResinList(CHG_ADD, MBRS, r, false, false);
    made_.push_back(r);
    r->mkDftStartAfter();
    return r;
  }

  std::string dir_;
  ZENOR* core_ = nullptr;
  MapDirectory classes_;
  RG* group_ = nullptr;
  // Resources made by create(), which TearDown takes out of the group and deletes. A test that
  // makes a resource directly has to clean it up itself.
  std::vector<Resource*> made_;
};

TEST_F(Defaults, StartSequenceGivesOneDependencyToTheMembersAndOneForALaterMember) {
  ClassInfo* a = classes_.add(30, "Quor.A");
  ClassInfo* b = classes_.add(31, "Quor.B");
  startSequence(a, {"Quor.B"});
  Resource* b1 = create(b, "b1");
  Resource* b2 = create(b, "b2");
  // Both members of Quor.B exist by now, so the sequence gives one relationship with two targets,
  // not two relationships.
  Resource* ar = create(a, "a");
  auto rels = relationshipsOf(ar);
  ASSERT_EQ(rels.size(), 1u);
  EXPECT_EQ(rels[0].targets, sorted({b1, b2}));
  EXPECT_EQ(rels[0].rel->getRelType().Rel, DEPENDSON);
  EXPECT_EQ(rels[0].rel->getRelType().Cond, NOCONDITION);
  EXPECT_TRUE(rels[0].rel->isZENORObj());
  EXPECT_EQ(rels[0].rel->getSource(), ar);
  EXPECT_TRUE(relationshipsOf(b1).empty());

  // The sequence belongs to a's class, yet creating b3 must add to it: a becomes the source of a
  // second relationship whose only target is b3, giving 2 in the core's list.
  Resource* b3 = create(b, "b3");
  rels = relationshipsOf(ar);
  ASSERT_EQ(rels.size(), 2u);
  EXPECT_EQ(rels[1].targets, std::vector<ResBase*>{b3});
  EXPECT_TRUE(relationshipsOf(b3).empty());
  EXPECT_EQ(core_->getCount(LISTMGDREL), 2);
}

TEST_F(Defaults, OwnClassInTheStartSequenceLinksBothWaysItselfIncluded) {
  ClassInfo* s = classes_.add(32, "Quor.S");
  startSequence(s, {"Quor.S"});
  Resource* s1 = create(s, "s1");
  // The first resource: itself the only member.
  ASSERT_EQ(relationshipsOf(s1).size(), 2u);
  // Creating s2 gives each member, s1 and s2, a relationship to s2, and then s2 one to all
  // members. So s1 goes from 2 to 3, and s2 starts with 2: first to itself, then to both.
  Resource* s2 = create(s, "s2");
  auto fromS1 = relationshipsOf(s1);
  ASSERT_EQ(fromS1.size(), 3u);
  EXPECT_EQ(fromS1[2].targets, std::vector<ResBase*>{s2});
  auto fromS2 = relationshipsOf(s2);
  ASSERT_EQ(fromS2.size(), 2u);
  EXPECT_EQ(fromS2[0].targets, std::vector<ResBase*>{s2});
  EXPECT_EQ(fromS2[1].targets, sorted({s1, s2}));
}

TEST_F(Defaults, VerifyRefusesADuplicateAndAMissingTarget) {
  ClassInfo* a = classes_.add(30, "Quor.A");
  ClassInfo* b = classes_.add(31, "Quor.B");
  startSequence(a, {"Quor.B"});
  Resource* b1 = create(b, "b1");
  Resource* ar = create(a, "a");
  // verifyRelObj is given handles, and create() enters resources in the group but not in this
  // list, so the test adds them itself.
  core_->enqueue(LISTMGDRSRC, ar);
  core_->enqueue(LISTMGDRSRC, b1);
  // Room for two targets from the start; element_count decides how many of them a call sees.
  auto* targets = static_cast<qn_array_t*>(std::malloc(sizeof(qn_array_t) + 2 * sizeof(qn_value_t)));
  qn_resource_handle hb = *b1->getRsrcHndl();
  qn_resource_handle unknown;
  // Same class as b1 but number 77, which create() has not handed out here, so no resource has
  // this handle.
  cu_mk_resource_handle_1(31, 1, 1, 77, 9, &unknown);
  targets->element_count = 1;
  targets->elements[0].rh = &hb;
  Resource* source = nullptr;
  ResBasePtrList found;
  cu_error_t* e = core_->verifyRelObj(ar->getRsrcHndl(), targets, DEPENDSON, NOCONDITION, nullptr, &found,
                                      source, nullptr, false, ZENOR::VERIFY_NORMAL);
  ASSERT_NE(e, nullptr);  // the default dependency exists already
  EXPECT_EQ(e->cu_error_id, 157);
  cu_rel_error_1(e);
  // Same source and target with another dependency type: still refused, but with 156 instead of
  // 157.
  e = core_->verifyRelObj(ar->getRsrcHndl(), targets, DEPENDSONANY, NOCONDITION, nullptr, &found, source,
                          nullptr, false, ZENOR::VERIFY_NORMAL);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cu_error_id, 156);
  cu_rel_error_1(e);
  // The first target stays valid, so error 151 comes from the second, unknown one.
  targets->element_count = 2;
  targets->elements[1].rh = &unknown;
  e = core_->verifyRelObj(ar->getRsrcHndl(), targets, STARTAFTER, NOCONDITION, nullptr, &found, source,
                          nullptr, false, ZENOR::VERIFY_NORMAL);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cu_error_id, 151);
  cu_rel_error_1(e);
  // Now both entries name b1, and a target given twice is refused with 153.
  targets->elements[1].rh = &hb;
  e = core_->verifyRelObj(ar->getRsrcHndl(), targets, STARTAFTER, NOCONDITION, nullptr, &found, source,
                          nullptr, false, ZENOR::VERIFY_NORMAL);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cu_error_id, 153);
  cu_rel_error_1(e);
  // With b1 given once, StartAfter is accepted beside the existing DependsOn. The two refusals
  // before it therefore came from the target list and not from the type.
  targets->element_count = 1;
  EXPECT_EQ(core_->verifyRelObj(ar->getRsrcHndl(), targets, STARTAFTER, NOCONDITION, nullptr, &found, source,
                                nullptr, false, ZENOR::VERIFY_NORMAL),
            nullptr);
  EXPECT_EQ(source, ar);
  // The same list was passed to the four refused calls, so a size of 1 also shows that none of
  // them left an entry behind.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.front(), b1);
  std::free(targets);
  // Taken out before TearDown deletes the resources, so that the core's list does not keep
  // dangling pointers.
  core_->removeThis(LISTMGDRSRC, ar);
  core_->removeThis(LISTMGDRSRC, b1);
}

// A storage resource without group lands in the default storage group,
// records its first container and gets one DependsOn relationship to it,
// made on the timer worker.
TEST_F(Defaults, StorageResourceJoinsTheDefaultGroupAndDependsOnItsContainer) {
  core_->createDefaultObjects();
  ClassInfo* lv = classes_.add(40, "Quor.LogicalVolume");
  ClassInfo* vg = classes_.add(41, "Quor.VolumeGroup");
  ASSERT_TRUE(core_->hasWorker(ObjectCore::WorkerThread::kTimer));  // the core object's
  // Made without create(): the volume must start with no group, and the test deletes both objects
  // itself.
  auto* volume = new Resource(RSRC_FLOATING);
  auto* container = new Resource(RSRC_FLOATING);
  qn_resource_handle hv, hc, other;
  cu_mk_resource_handle_1(40, 1, 0, 1, 9, &hv);
  cu_mk_resource_handle_1(41, 1, 0, 2, 9, &hc);
  cu_mk_resource_handle_1(41, 1, 0, 3, 9, &other);
  volume->setRsrcHndl(&hv);
  volume->setClassInfo(lv);
  container->setRsrcHndl(&hc);
  container->setClassInfo(vg);
  core_->enqueue(LISTMGDRSRC, volume);
  core_->enqueue(LISTMGDRSRC, container);

  EXPECT_TRUE(volume->setContainerResource(&hc, "Quor.VolumeGroup", vg));
  RG* storage = core_->getDefaultRG();
  EXPECT_EQ(volume->getRG(), storage);
  EXPECT_TRUE(volume->isZENORObj());
  EXPECT_TRUE(volume->isMgdRes());
  EXPECT_EQ(volume->getRsrcPolicy(), ANY);
  // `other` has the container's class and differs only in its number, so it is refused because a
  // container is already recorded.
  EXPECT_FALSE(volume->setContainerResource(&other, "Quor.VolumeGroup", vg));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The relationship is made on another thread, so all three conditions are awaited: it exists,
  // its targets are filled in, and the placeholder, which counts in the same list, has left it.
  // After 20 seconds the loop gives up and the assertions below report what is wrong.
  auto made = [&] {
    auto rels = relationshipsOf(volume);
    return rels.size() == 1 && !rels[0].targets.empty() && core_->getCount(LISTMGDREL) == 1;
  };
  while (!made() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  auto rels = relationshipsOf(volume);
  ASSERT_EQ(rels.size(), 1u);
  EXPECT_EQ(rels[0].targets, std::vector<ResBase*>{container});
  EXPECT_EQ(rels[0].rel->getRelType().Rel, DEPENDSON);
  // Only the real relationship is left in the list: the placeholder went
  // (it leaves the list before it lets the item go).
  EXPECT_EQ(core_->getCount(LISTMGDREL), 1);

  core_->removeThis(LISTMGDRSRC, volume);
  core_->removeThis(LISTMGDRSRC, container);
  // The relationship is deleted while its source and target still exist. TearDown would come to it
  // only after both were gone.
  delete rels[0].rel;
  storage->chgResinList(CHG_REMOVE, MBRS, volume, false, true);
  delete volume;
  delete container;
}

// A storage resource that is invalid when it lands in the default group
// brings its unit with it, so that its valid edge later takes back only
// what it gave.
TEST_F(Defaults, AnInvalidStorageResourceBringsItsUnitToTheDefaultGroup) {
  core_->createDefaultObjects();
  ClassInfo* lv = classes_.add(40, "Quor.LogicalVolume");
  RG* storage = core_->getDefaultRG();
  ASSERT_NE(storage, nullptr);
  auto* volume = new Resource(RSRC_FLOATING);
  volume->setClassInfo(lv);
  volume->incInvalidCnt(false, false);  // invalid while in no group
  const int before = storage->getInvalidCt();
  // False speaks only of the container: with no handle none is recorded, but the volume must still
  // land in the default group.
  EXPECT_FALSE(volume->setContainerResource(nullptr, nullptr, nullptr));
  ASSERT_EQ(volume->getRG(), storage);
  EXPECT_EQ(storage->getInvalidCt(), before + 1);
  // The group's count goes from `before` to before + 1 and back. Had the volume joined without its
  // unit, this call would leave the group at before - 1.
  volume->decInvalidCnt(false);
  EXPECT_EQ(storage->getInvalidCt(), before);
  storage->chgResinList(CHG_REMOVE, MBRS, volume, false, true);
  delete volume;
}

}  // namespace
