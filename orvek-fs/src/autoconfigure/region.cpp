/*
 * Picks the region from the argument, then ORVEK_REGION, then us-east-1; the flag is false only
 * for that last default.
 */
#include "orvek_fs/autoconfigure/region.hpp"

#include <cstdlib>

#include "orvek_base/log.hpp"
#include "orvek_base/text.hpp"

namespace orvek_fs::autoconfigure {

Region get_region(std::optional<std::string> region) {
    if (region) return Region{std::move(*region), true};
    // A variable set to an empty string still counts as set.
    if (const char* env = std::getenv("ORVEK_REGION")) {
        std::string value = orvek_base::text::utf8_lossy(env);
        ORVEK_DEBUG("orvek_fs::autoconfigure", "using ORVEK_REGION: " + value + " (environment variable)");
        return Region{std::move(value), true};
    }
    ORVEK_DEBUG("orvek_fs::autoconfigure", "using default region us-east-1");
    return Region{"us-east-1", false};
}

}  // namespace orvek_fs::autoconfigure
