// Cases that can share one domain run as its steps: most of a case on
// machines apart is its set-up and tear-down. A step starts once `settled`
// has waited for the domain to be whole (bounded waits on its state, no
// fixed pause), its failures name it, and its time and the wait for the
// settled domain go to the output. A step that failed fatally ends the
// case at the caller's ASSERT_NO_FATAL_FAILURE: the domain is not known to
// be whole then.
//
// Thread safety: the test's own thread only (GoogleTest's assertions).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "qn/clock.h"

namespace qn_cluster {

template <typename Settled, typename Body>
void runStep(const char* name, Settled settled, Body body) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  SCOPED_TRACE(std::string("step ") + name);
  const qn::MonoTime asked = qn::clock().now();
  ASSERT_NO_FATAL_FAILURE(settled()) << "the domain did not settle before the step";
  const qn::MonoTime start = qn::clock().now();
  body();
  std::cout << "step " << name << ": " << duration_cast<milliseconds>(qn::clock().now() - start).count()
            << " ms (settled in " << duration_cast<milliseconds>(start - asked).count() << " ms)"
            << std::endl;
}

}  // namespace qn_cluster
