#pragma once
// How many network adapters the PC has: interfaces with a link layer, the loopback
// interface not counted (as the desktop's adapter list leaves it out).
int NetworkAdapterCount();
