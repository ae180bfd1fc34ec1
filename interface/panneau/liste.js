// The upload list.
'use strict';

function peindre() {}
