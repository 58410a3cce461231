// Gives the resource library an object of its own; the data come from qt_add_resources.
void SorbeckResourcesAnchor() {}
