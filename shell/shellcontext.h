#pragma once

class EngineState;
class KeyValueStore;
class NetworkAccess;
class ShellCommands;
class ShellServices;

// What the shell hands to the interface layer each time it is built. Everything here
// outlives an interface reload.
struct ShellContext
{
    ShellCommands &commands;
    ShellServices &services;
    KeyValueStore &persistentStorage;
    KeyValueStore &sessionStorage;
    // The shell's network access point; null where no shell owns one (the interface then
    // makes its own).
    NetworkAccess *network = nullptr;
};
