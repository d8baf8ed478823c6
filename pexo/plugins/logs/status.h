#pragma once
// The decision-log status handed to the status plug-in after every upload, the error of an upload
// answered with an HTTP status outside 200 to 299, and the receiver the status plug-in offers: one
// definition, kept with the status plug-in.

#include "pexo/plugins/status/decision_logs.h"
