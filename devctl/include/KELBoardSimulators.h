#ifndef DEVCTL_KELBOARDSIMULATORS_H
#define DEVCTL_KELBOARDSIMULATORS_H

// The board models' simulators, for the "simulate" slot of their
// KEL_REGISTER_BOARD_MODEL lines. Each returns a new simulator of the board.

class KELBoard;
class KELBoard_Sim;

KELBoard_Sim* SimulateY2(KELBoard* board);
KELBoard_Sim* SimulateY8(KELBoard* board);
KELBoard_Sim* SimulateP66(KELBoard* board);
KELBoard_Sim* SimulateR14(KELBoard* board);
KELBoard_Sim* SimulateQ77(KELBoard* board);
KELBoard_Sim* SimulateQD9(KELBoard* board);
KELBoard_Sim* SimulateL3(KELBoard* board);
KELBoard_Sim* SimulateL6(KELBoard* board);

#endif
