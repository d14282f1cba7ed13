#pragma once

class TContainer;

// Registers every server access and the login data.
void RegisterServerServices(TContainer& aContainer);
