#include "service/reconnect.h"

namespace qm {

std::vector<Result> reconnect_earlier_outputs(Core&, const std::vector<Item>&) { return {}; }

}  // namespace qm
