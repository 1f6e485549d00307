// The machine-readable reports: the JSON event stream. (Filled in by the
// work in progress.)
#pragma once
