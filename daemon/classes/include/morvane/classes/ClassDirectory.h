// How class information is looked up by name while it is being filled in.
//
// ClassInfo parses class attributes that name other classes (start
// sequence, supporting classes, share counts); it finds their records
// through the directory installed here. The default directory is the one the
// layer above installs (the core object's; none knows no class); tests
// install their own over it.
//
// Thread safety: setClassDirectory only while no other thread parses (set-up).
#pragma once

class ClassInfo;

class ClassDirectory {
 public:
  virtual ~ClassDirectory() = default;
  // The record of the class named `name`, or null (also for a null name).
  virtual ClassInfo* findClassByName(const char* name) = 0;
};

// The directory in use (never null).
ClassDirectory& classDirectory();
// Installs `dir` over the default; null restores the default.
void setClassDirectory(ClassDirectory* dir);
// Installs the default directory (null: one that knows no class).
void setDefaultClassDirectory(ClassDirectory* dir);
