// Folder import, file versions and the project list.
'use strict';

function peindrePlan() {}
function chargerProjets() {}
