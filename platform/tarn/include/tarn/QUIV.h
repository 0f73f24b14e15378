// The Tarn client classes in one include.
#pragma once

#include "tarn/QUIVCallbacks.h"
#include "tarn/QUIVCommandGroupV1.h"
#include "tarn/QUIVRequests.h"
#include "tarn/QUIVResponses.h"
#include "tarn/QUIVSessionV1.h"
#include "tarn/tn.h"
