// Watched folders, notifications and start at login.
'use strict';

function peindreVeilles() {}
function peindreNouvelles() {}
