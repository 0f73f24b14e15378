// Cases that can share one domain run as its steps: most of a case on
// machines apart is its set-up and tear-down. A step starts once `settled`
// has waited for the domain to be whole (bounded waits, never a sleep), its
// failures name it, and its time goes to the output. A step that failed
// fatally ends the case at the caller's ASSERT_NO_FATAL_FAILURE: the domain
// is not known to be whole then.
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
  SCOPED_TRACE(std::string("step ") + name);
  ASSERT_NO_FATAL_FAILURE(settled()) << "the domain did not settle before the step";
  const qn::MonoTime start = qn::clock().now();
  body();
  std::cout << "step " << name << ": "
            << std::chrono::duration_cast<std::chrono::milliseconds>(qn::clock().now() - start).count()
            << " ms" << std::endl;
}

}  // namespace qn_cluster
