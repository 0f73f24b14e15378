// The face a managed resource shows the Tarn client layer (TarnResource):
// its event callbacks and registrations change the resource only through
// it. One link per resource, made on first use and destroyed with the
// resource.
//
// Kept apart from Resource.h: the client's headers and the work
// machinery's cannot be included together.
#pragma once

class Resource;
class TarnResource;

// The resource's link (made on first use); null for a null resource.
TarnResource* tarnLinkOf(Resource* res);
