#include "ZenorPublisher.h"

#include <cstdlib>
#include <cstring>

ZenorPublisher* gpPubM = nullptr;

void ZenorPublisher::startPublish() {}

void ZenorPublisher::stopPublish() { stops_.fetch_add(1); }

cu_error_t* ZenorPublisher::validateConsumerList(const char* names, const char* /*enabled*/, char** newList,
                                                 bool /*flag*/) {
  if (newList != nullptr) *newList = names != nullptr ? strdup(names) : nullptr;
  return nullptr;
}
