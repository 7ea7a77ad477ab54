// The dashboard page's readers are not built yet; this file only keeps its place.
"use strict";
