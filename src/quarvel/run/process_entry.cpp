#include "quarvel/run/process_entry.h"

namespace quarvel {

int process_entry(int, char**) { return 0; }

}  // namespace quarvel
