// Screen capture layer: monitors of the X screen and grabs of screens, areas and windows.
#pragma once
