#pragma once

class TContainer;

// Registers the services of the window layer. Registered after the engine's, its event
// pump replaces the engine's quiet one.
void RegisterUiServices(TContainer& aContainer);

// Registers every service of the program; the caller then builds the container.
void RegisterAllServices(TContainer& aContainer);
