// The dashboard page is not built yet; this file only keeps its place.
"use strict";
