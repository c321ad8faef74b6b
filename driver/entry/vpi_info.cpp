/*
 * GetVpiInfo fills the host's VpiInfo record with constants only: the name block, the banner, the
 * instance block size the host must allocate, and the default line parameters. The name and banner
 * pointers refer to static data, so they stay valid while the driver is loaded.
 */
#include "entry/vpi_main.h"
#include "host/log.h"
#include "instance/instance_block.h"

namespace draxo {

namespace {

// Two NUL-terminated strings and one further NUL, in a 64-byte block.
constexpr char kNameBlock[64] = "R.K.C., REX-series\0REX-P200 series controllers and compatibles\0";

#define DRAXO_RULE                                                                                 \
    "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD" \
    "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD" \
    "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD" \
    "\xCD\xCD"

// A box of code-page-437 characters around the identification line.
constexpr char kBanner[] = "\x08"
                           "\xC9" DRAXO_RULE "\xBB\n"
                           "\xBA"
                           " DRAXO:  R K C ,  R E X - series  controllers          (32-bit driver) "
                           "\xBA\n"
                           "\xC8" DRAXO_RULE "\xBC";

#undef DRAXO_RULE

// Each border holds 71 rule characters, as wide as the text between the side bars; changing the
// text or the rule alone breaks this check.
static_assert(sizeof(kBanner) == 223, "222 characters and the NUL");

} // namespace

Result GetVpiInfo(VpiCallBlock* call) {
    auto* info = static_cast<VpiInfo*>(call->params);
    info->word0 = 70;
    info->name = kNameBlock;
    info->banner = kBanner;
    // This is the size asserted for InstanceBlock, so the block the host allocates matches the
    // driver's layout.
    info->instanceSize = kInstanceSize;
    info->word4 = 4;
    info->defaultLine = LineParams{9600, 8, 0, 0};
    info->word7 = 0;
    err(kLogInfo, "DRAXO> GetVpiInfo() exited");
    return kOk;
}

} // namespace draxo
