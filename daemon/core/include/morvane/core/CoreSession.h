// Where the core object's constructor opens the daemon's Tarn session and
// starts its dispatcher thread. The Tarn client layer installs the opener;
// until it does, the core object has no session to open and the opener is
// not called.
#pragma once

class ZENOR;

using CoreSessionOpener = void (*)(ZENOR* core);
void setCoreSessionOpener(CoreSessionOpener opener);
CoreSessionOpener coreSessionOpener();
