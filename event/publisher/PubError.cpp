#include "publisher/PubError.h"

// Out of line so that the class has one home for its type information
// (the plug-ins catch it across library boundaries).
PubError::~PubError() = default;
