#ifndef DEVCTL_KELTOLDAFTER_H
#define DEVCTL_KELTOLDAFTER_H

#include <functional>
#include <vector>

// What a thread tells of a change (a refused write's line), held until the
// change itself is posted (the client's answer given, an alarm set): whoever
// reads the line finds the answer out already. A thread that answers opens
// one around the request and lets it end once the answer is posted, or takes
// what it holds to an answer given later on another thread. Scopes nest;
// each tells its own at its end. This thread only.
class KELToldAfter {
 public:
  using telling = std::function<void()>;

  KELToldAfter();
  // Tells what is still held, in the order held.
  ~KELToldAfter();
  KELToldAfter(const KELToldAfter&) = delete;
  KELToldAfter& operator=(const KELToldAfter&) = delete;

  // Held by the innermost scope open on this thread; false (nothing held)
  // when none is open: then it is the caller's to tell now.
  static bool hold(telling tell);
  // What is held, taken out to be told once an answer given later is posted.
  std::vector<telling> take();

 private:
  KELToldAfter* m_outer;
  std::vector<telling> m_held;
};

// Tells each in order.
void KELTell(std::vector<KELToldAfter::telling>& told);

#endif
