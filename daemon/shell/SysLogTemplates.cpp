// The error-log templates of the recovery daemon (descriptions in set 2 of
// its catalogue; the texts here are the defaults).
#include "morvane/shell/SysLog.h"

namespace {
// Each detail and template below takes its catalogue set from here, so they cannot drift apart.
constexpr std::int32_t kSet = 2;

// The number in a detail array's name is the index of its template in fc_errtbl_Morvane, so this
// one goes with index 2. For the INFO templates the detail's message number is the template's plus
// four, here 9 and 13.
const fc_error_detail_t kDetail2[] = {
    {10, kSet, 13, "Check if this message is displayed from the log msg. ", FC_ERROR_DETAIL_DEC},
};
// Goes with index 3. The text equals that of kDetail4, but each has its own message number, 18 and
// 23, so the catalogue can word them apart.
const fc_error_detail_t kDetail3[] = {
    {4, kSet, 18, "Node number = ", FC_ERROR_DETAIL_DEC},
};
const fc_error_detail_t kDetail4[] = {
    {4, kSet, 23, "Node number = ", FC_ERROR_DETAIL_DEC},
};
// Goes with index 6, where another node took over as master and its number has to be told. Index
// 5, where this node becomes the master, needs no detail.
const fc_error_detail_t kDetail6[] = {
    {4, kSet, 32, "Node number of the new master = ", FC_ERROR_DETAIL_DEC},
};
// Two values in a fixed order, own node first and master second. Two int pairs given to
// log_sysmsg2 land at offsets 0 and 4, so the caller must pass them in this order. Indexes 7 and 8
// share this array, so a change here affects both.
const fc_error_detail_t kDetail7[] = {
    {4, kSet, 37, "My node number = ", FC_ERROR_DETAIL_DEC},
    {4, kSet, 38, "; Master node number = ", FC_ERROR_DETAIL_DEC},
};
// Goes with index 11. For the 2621 messages the detail's number is the template's plus three, here
// 52 and 55. The 4 matches the size of a std::int32_t, which is how log_sysmsg2 packs an int.
const fc_error_detail_t kDetail11[] = {
    {4, kSet, 55, "Error id ", FC_ERROR_DETAIL_DEC},
};
// Goes with index 12 and is decimal as well, so the caller has to pass a binary int, not its text.
const fc_error_detail_t kDetail12[] = {
    {4, kSet, 59, "GS_JOIN_RETRY_COUNT  ", FC_ERROR_DETAIL_DEC},
};
// Goes with index 16, the first entry whose detail is text, with 80 in place of 4. log_sysmsg2
// stores a text at its own length plus a zero byte and leaves the rest of its buffer zero.
const fc_error_detail_t kDetail16[] = {
    {80, kSet, 72, "Internal error message was: ", FC_ERROR_DETAIL_ALPHA},
};
// Indexes 17 to 20 share one template text, "Quor.Morvane daemon is exiting", so the detail text
// alone tells which version check was the reason.
const fc_error_detail_t kDetail17[] = {
    {80, kSet, 76,
     "Exit reason: Our install version (IVN) is incompatible to the current active version (AVN). ",
     FC_ERROR_DETAIL_ALPHA},
};
// Goes with index 18, for the narrower case that IVN is the lower of the two; index 17 just calls
// them incompatible.
const fc_error_detail_t kDetail18[] = {
    {80, kSet, 80, "Exit reason: Our install version (IVN) is lower than the current active version (AVN). ",
     FC_ERROR_DETAIL_ALPHA},
};
// Goes with index 19. The AVN meant here is the one in the local registry, not the current active
// one of index 18.
const fc_error_detail_t kDetail19[] = {
    {80, kSet, 84,
     "Exit reason: Our local registry active version (AVN) is higher than our install version (IVN).",
     FC_ERROR_DETAIL_ALPHA},
};
// Goes with index 20, which sets the local AVN against the group's GAVN; IVN plays no part.
const fc_error_detail_t kDetail20[] = {
    {80, kSet, 88,
     "Exit reason: Our local registry active version (AVN) is higher than group state value (GAVN).",
     FC_ERROR_DETAIL_ALPHA},
};
// Indexes 21 to 25 each have an array with this same text. Their message numbers 92, 96, 100, 104
// and 108 keep them separate in the catalogue.
const fc_error_detail_t kDetail21[] = {
    {80, kSet, 92, "Publisher configuration file name: ", FC_ERROR_DETAIL_ALPHA},
};
const fc_error_detail_t kDetail22[] = {
    {80, kSet, 96, "Publisher configuration file name: ", FC_ERROR_DETAIL_ALPHA},
};
const fc_error_detail_t kDetail23[] = {
    {80, kSet, 100, "Publisher configuration file name: ", FC_ERROR_DETAIL_ALPHA},
};
const fc_error_detail_t kDetail24[] = {
    {80, kSet, 104, "Publisher configuration file name: ", FC_ERROR_DETAIL_ALPHA},
};
// Goes with index 25, whose template repeats the text of index 22 under its own label and message
// number, 105 against 93. Choose the index by its label, not by its text.
const fc_error_detail_t kDetail25[] = {
    {80, kSet, 108, "Publisher configuration file name: ", FC_ERROR_DETAIL_ALPHA},
};
// Goes with index 27, which names the one publisher that was disabled. Index 26 is about all
// publishers and has no detail, hence there is no kDetail26.
const fc_error_detail_t kDetail27[] = {
    {80, kSet, 115, "Publisher name: ", FC_ERROR_DETAIL_ALPHA},
};
// Goes with index 30. The handle is shown as text, so the caller has to format it first.
const fc_error_detail_t kDetail30[] = {
    {80, kSet, 127, "Resource handle: ", FC_ERROR_DETAIL_ALPHA},
};
const fc_error_detail_t kDetail33[] = {
    {80, kSet, 137, "Resource class name: ", FC_ERROR_DETAIL_ALPHA},
};
// Goes with index 34, which has the same words as index 33. The labels end in _I and _ER, and the
// message numbers are 138 and 134.
const fc_error_detail_t kDetail34[] = {
    {80, kSet, 141, "Resource class name: ", FC_ERROR_DETAIL_ALPHA},
};
// Goes with index 35, which repeats the words of index 30 in the same way, 142 against 124.
const fc_error_detail_t kDetail35[] = {
    {80, kSet, 145, "Resource handle: ", FC_ERROR_DETAIL_ALPHA},
};
const fc_error_detail_t kDetail36[] = {
    {80, kSet, 149, "Resource Group", FC_ERROR_DETAIL_ALPHA},
};
}  // namespace

// The log calls pick a template by position, so the order is fixed: a new one goes at the end and
// kMorvaneTemplateCount grows with it, as validIndex tests against that count. A count above the
// number of rows would leave zero-filled templates with null texts; a smaller one would not
// compile. The last two fields of a row must agree: 2 with kDetail7, 1 with the other arrays, 0
// with nullptr. Position is not the message code: index 9 is 2621-400 and index 21 is 2621-500.
const fc_error_template_t fc_errtbl_Morvane[kMorvaneTemplateCount] = {
    {0, "MORVANE_INFO_0_ST", kSet, 1, "Quor.Morvane daemon has started. ", 0, nullptr},
    {0, "MORVANE_INFO_1_ST", kSet, 5, "Quor.Morvane daemon is stopped.", 0, nullptr},
    {0, "MORVANE_INFO_2_ST", kSet, 9,
     "Generic template msg - the messages is just to test FFDC under Linux - this message should be "
     "displayed.",
     1, kDetail2},
    {0, "MORVANE_INFO_3_ST", kSet, 14, "A new member has joined.", 1, kDetail3},
    {0, "MORVANE_INFO_4_ST", kSet, 19, "A  member has left.", 1, kDetail4},
    {0, "MORVANE_INFO_5_ST", kSet, 24, "Master has left, this node is now the master.", 0, nullptr},
    {0, "MORVANE_INFO_6_ST", kSet, 28, "Master has left, a new master has taken over.", 1, kDetail6},
    {0, "MORVANE_INFO_7_ST", kSet, 33, "This node has joined the Quor.Morvane group.", 2, kDetail7},
    {0, "MORVANE_INFO_8_ST", kSet, 33, "This node has joined the Quor.Morvane group.", 2, kDetail7},
    {0, "MORVANE_2621_400_ER", kSet, 45, "2621-400 Resource manager asynchronous error.", 0, nullptr},
    {0, "MORVANE_2621_401_ER", kSet, 49,
     "2621-401 Quor.Morvane daemon exiting - cluster is running in IW mode.", 0, nullptr},
    {0, "MORVANE_2621_402_ER", kSet, 52,
     "2621-402 Quor.Morvane daemon stopped by KDR command or exiting due to an error condition .", 1,
     kDetail11},
    {0, "MORVANE_2621_403_ER", kSet, 56, "2621-403 Internal error - GS_JOIN_RETRY_COUNT exceeded limit .", 1,
     kDetail12},
    {0, "MORVANE_2621_404_ER", kSet, 60, "2621-404 Internal error - Group Services(GS) has died abruptly.", 0,
     nullptr},
    {0, "MORVANE_2621_405_ER", kSet, 63, "2621-405 Quor.Morvane group has been dissolved .", 0, nullptr},
    {0, "MORVANE_2621_406_ER", kSet, 66,
     "2621-406 Received an EXPEL-PROTOCOL, stopping Quor.Morvane daemon .", 0, nullptr},
    {0, "MORVANE_2621_407_ER", kSet, 69,
     "2621-407 Received an bad return code from WEXA, There may be a configuration error.", 1, kDetail16},
    {0, "MORVANE_2621_408_ER", kSet, 73, "2621-408 Quor.Morvane daemon is exiting. ", 1, kDetail17},
    {0, "MORVANE_2621_409_ER", kSet, 77, "2621-409 Quor.Morvane daemon is exiting. ", 1, kDetail18},
    {0, "MORVANE_2621_410_ER", kSet, 81, "2621-410 Quor.Morvane daemon is exiting. ", 1, kDetail19},
    {0, "MORVANE_2621_411_ER", kSet, 85, "2621-411 Quor.Morvane daemon is exiting. ", 1, kDetail20},
    {0, "MORVANE_2621_500_ER", kSet, 89, "2621-500 Quor.Morvane publisher configuration file syntax error.",
     1, kDetail21},
    {0, "MORVANE_2621_501_ER", kSet, 93, "2621-501 Quor.Morvane publisher configuration file not found.", 1,
     kDetail22},
    {0, "MORVANE_2621_502_ER", kSet, 97, "2621-502 Quor.Morvane publisher shared library load error.", 1,
     kDetail23},
    {0, "MORVANE_2621_503_ER", kSet, 101, "2621-503 Quor.Morvane publisher configuration problem.", 1,
     kDetail24},
    {0, "MORVANE_2621_504_ER", kSet, 105, "2621-504 Quor.Morvane publisher configuration file not found.", 1,
     kDetail25},
    {0, "MORVANE_2621_505_ER", kSet, 109,
     "2621-505 Quor.Morvane publisher configuration causes problems and all publishers will be disabled when "
     "the Quor.Morvane restarts. Fix the problem with the publisher configuration files and enable the "
     "publishers by using the 'zalctrl -e <publisher>' command.",
     0, nullptr},
    {0, "MORVANE_2621_506_ER", kSet, 112,
     "2621-506 One Quor.Morvane publisher caused problems and is now disabled. Fix the problem with the "
     "publisher configuration files and enable this publisher by using the 'zalctrl -e <publisher>' command.",
     1, kDetail27},
    {0, "MORVANE_2621_507_ST", kSet, 116, "2621-507 Arvolen is now operating in manual mode.", 0, nullptr},
    {0, "MORVANE_2621_508_ST", kSet, 120, "2621-508 Arvolen is now operating in automation mode.", 0,
     nullptr},
    {0, "MORVANE_2621_509_ER", kSet, 124,
     "2621-509 The validation of a resource handle that is referenced by a Arvolen resource configuration "
     "failed.",
     1, kDetail30},
    {0, "MORVANE_2621_510_ER", kSet, 128,
     "2621-510 The registration of dynamic state of Quor.PeerNode instances failed.", 0, nullptr},
    {0, "MORVANE_2621_511_ER", kSet, 131, "2621-511 The registration for quorum type failed.", 0, nullptr},
    {0, "MORVANE_2621_512_ER", kSet, 134, "2621-512 Querying for class attributes failed.", 1, kDetail33},
    {0, "MORVANE_2621_513_I", kSet, 138, "2621-513 Querying for class attributes failed.", 1, kDetail34},
    {0, "MORVANE_2621_514_I", kSet, 142,
     "2621-514 The validation of a resource handle that is referenced by a Arvolen resource configuration "
     "failed.",
     1, kDetail35},
    {0, "MORVANE_2621_515_ER", kSet, 146,
     "2621-515 Failed member triggers automatic lock according to RecoveryPolicy.", 1, kDetail36},
};
