#pragma once

class TContainer;

// Registers every service class of the update engine.
void RegisterEngineServices(TContainer& aContainer);
