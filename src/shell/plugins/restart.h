#pragma once
// Starting the program anew in place of this instance.

#include <string>

#include "base/outcome.h"
#include "shell/plugins/single_instance_name.h"

namespace halvane {

// Starts `program` without arguments. The single-instance name (when there
// is one) is given up first, or the new process would hand itself over to
// this ending one; a start that fails takes the name back, so a later launch
// still finds this instance and no second one opens beside it.
Status start_replacement(const std::string& program, SingleInstanceName* name);

}  // namespace halvane
