#pragma once

class TContainer;

// Registers the services of the window layer.
void RegisterUiServices(TContainer& aContainer);

// Registers every service of the program; the caller then builds the container.
void RegisterAllServices(TContainer& aContainer);
