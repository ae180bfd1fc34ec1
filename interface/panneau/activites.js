// The user's activities and their tree.
'use strict';

function chargerActivites() {}
