#pragma once
// Shared user texts. Every user text of the program stands at its place of use, so
// this unit holds none.
