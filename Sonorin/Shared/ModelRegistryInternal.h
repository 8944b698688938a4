#pragma once
// Inspection and reset hooks of the registry's process-wide state, for the checks that
// run several hubs one after another in one process; not part of the toolkit's interface.
namespace sonorin::ModelRegistry {

// Forgets a base URL set at run time, so that the environment decides again.
void clearBaseURL();

}  // namespace sonorin::ModelRegistry
