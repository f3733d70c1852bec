// How this program wires the service library's components into the
// application frame.
#pragma once

#include "service/app/app.h"
#include "service/http/http.h"

namespace tarnwick {

// The start-up operations and closes of every connection, in the frame's
// order.
svc::app::Components ComponentsOfThisProgram();

}  // namespace tarnwick
