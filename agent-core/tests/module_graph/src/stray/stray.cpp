// Fault: this folder belongs to no module.
